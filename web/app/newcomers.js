// The newcomers' welcome.
export {};
