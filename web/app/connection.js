// The one protocol connection to the Kindrell server: framing, sign-on and reconnecting.
export {};
