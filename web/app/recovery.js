// Account recovery codes.
export {};
