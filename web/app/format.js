// Styled text: message styles, markup, links and their drawing.
export {};
