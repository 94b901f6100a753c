// The rooms directory and room panes.
export {};
