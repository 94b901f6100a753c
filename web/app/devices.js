// Several devices at once and IM history.
export {};
