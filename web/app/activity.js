// What a buddy is doing: activity records and their texts.
export {};
