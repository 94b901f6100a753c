// The service worker for the browser's offline cache and push.
export {};
