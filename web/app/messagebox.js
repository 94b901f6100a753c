// The message box and its formatting bar.
export {};
