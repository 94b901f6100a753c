// The steps of the guided tour.
export {};
