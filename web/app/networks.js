// Other networks in the client: AIM accounts beside the Kindrell account.
export {};
