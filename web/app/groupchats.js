// Group chats and their history.
export {};
