// The desktop app's glue: host commands and events, windows, tray, toasts, logs and updates.
export {};
