// The conversation and dialog window page: tells its opener it is ready.
export {};
