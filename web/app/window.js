// The conversation and dialog window page: tells its opener it is ready. "/" addresses the
// opener at this page's own origin, which the app scheme's may read as "null".
if (window.opener) window.opener.postMessage({ kindrellWindowReady: true }, "/");
