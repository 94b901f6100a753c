// The OSCAR session for AIM accounts.
export {};
