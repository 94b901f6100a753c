// Pure rules of the desktop module's links and of sharing what is playing.

// The scheme and host of an address: custom schemes (the app's own "kindrell:") have no origin
// of their own in URL, so origins are compared this way.
const originOf = (url) => `${url.protocol}//${url.host}`;

// Where a link goes, seen from a page at `page`: `other` when it leaves the page's origin,
// `address` the absolute address when that is an http or https page the browser may open, and
// `inside` the address when it is one of the program's own "kindrell://" links, which act inside
// the client (the app's own pages share the scheme but not the host).
export function linkTarget(href, page) {
  let url;
  let here;
  try {
    here = new URL(page);
    url = new URL(String(href), here);
  } catch {
    return { other: false, address: null, inside: null };
  }
  const other = originOf(url) !== originOf(here);
  const web = url.protocol === "http:" || url.protocol === "https:";
  return {
    other,
    address: other && web ? url.href : null,
    inside: other && url.protocol === "kindrell:" ? url.href : null,
  };
}

// What this client shares as its activity: the game beats the music; null shares nothing.
export function nowPlayingActivity(playing, { music, games }) {
  if (games && playing?.game) return { kind: "game", title: String(playing.game) };
  const track = playing?.music;
  if (music && track?.title) {
    const activity = { kind: "music", title: String(track.title) };
    if (track.artist) activity.detail = String(track.artist);
    if (track.app) activity.source = String(track.app);
    return activity;
  }
  return null;
}
