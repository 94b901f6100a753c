// The walkable room scene: avatars, balloons, props and doors.
export {};
