// Pure helpers of the desktop module.
export {};
