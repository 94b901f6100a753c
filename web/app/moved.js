// The server's page at an address the site has moved away from: its link with the id "moved" leads
// to the new address. The click first drops this old copy's web-push subscription, so that once the
// new copy's notifications are on, nothing arrives twice.

// Unsubscribes the push subscription of the worker registered for "/app/", where there is one.
// Failures are ignored: the way to the new address must always open.
export async function dropOldSubscription(serviceWorker) {
  try {
    const registration = await serviceWorker?.getRegistration("/app/");
    const subscription = await registration?.pushManager?.getSubscription();
    await subscription?.unsubscribe();
  } catch {
    // Nothing to drop, or the browser would not: go on.
  }
}

const link = typeof document === "undefined" ? null : document.getElementById("moved");
if (link) {
  link.addEventListener("click", (event) => {
    event.preventDefault();
    const to = link.href;
    dropOldSubscription(navigator.serviceWorker).then(() => location.assign(to));
  });
}
