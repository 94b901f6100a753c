// Live alerts.
export {};
