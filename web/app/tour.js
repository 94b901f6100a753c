// The guided tour.
export {};
