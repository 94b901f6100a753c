// Passwords for classic AIM clients.
export {};
