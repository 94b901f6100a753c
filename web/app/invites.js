// Invites to Kindrell.
export {};
