// Pure helpers of the devices module.
export {};
