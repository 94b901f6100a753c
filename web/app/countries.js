// Country codes and names.
export {};
