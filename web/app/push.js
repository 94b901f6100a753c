// Web push notifications in a browser.
export {};
