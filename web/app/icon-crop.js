// Cropping a picture for a buddy icon.
export {};
