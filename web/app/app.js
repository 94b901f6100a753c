// The client core: connection, state and hooks, sign-on, buddy list, conversations and dialogs.
export {};
