// The notice that the site has moved.
export {};
