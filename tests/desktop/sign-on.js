// Signs the real program on to the local Kindrell server through its own sign-on form.
import { waitFor } from './driver.js';

export async function signOnProgram(program, port, name, password, timeout = 20000) {
  await waitFor(
    () => program.execute(() => document.documentElement.classList.contains('desktop') && !!document.getElementById('f-server')),
    'the desktop sign-on form',
    timeout,
  );
  await program.execute(
    (p, n, pw) => {
      const field = document.getElementById('f-server');
      field.value = `localhost:${p}`;
      field.dispatchEvent(new Event('change'));
      document.getElementById('f-name').value = n;
      document.getElementById('f-password').value = pw;
      document.getElementById('signon-form').requestSubmit();
    },
    port,
    name,
    password,
  );
  await waitFor(() => program.execute(() => !document.getElementById('app').classList.contains('hidden')), 'the program to sign on', timeout);
}

// Fills the AIM account dialog as a person would and presses Add. Answers the driver's result,
// its value the new account's id; the protocol is left at the dialog's own choice unless given,
// and so is whether the Kindrell picture is sent unless `picture` is true (ticked).
export function addAimAccount(program, { port, screenName, password, protocol = null, picture = false }) {
  return program.executeAsync(
    async (a) => {
      const networks = await import('/app/networks');
      const dialog = networks.editAccount(null);
      const field = (label) => dialog.querySelector(`[aria-label="${label}"]`);
      const set = (el, value) => {
        el.value = value;
        el.dispatchEvent(new Event('change'));
      };
      set(field('Server'), 'other');
      if (a.protocol) set(field('Protocol'), a.protocol);
      set(field('Host'), '127.0.0.1');
      set(field('Port'), String(a.port));
      set(field('Screen name'), a.screenName);
      set(field('Password'), a.password);
      if (a.picture) [...dialog.querySelectorAll('label.check')].find((l) => l.textContent.includes('Kindrell picture')).querySelector('input').checked = true;
      [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Add').click();
      return networks.accounts.at(-1).saved.id;
    },
    { port, screenName, password, protocol, picture },
  );
}

// Signs on, then gives up windows of their own, as when the host has none to give: the
// conversations stay in tabs of the main page, where a test can read them.
export async function signOnInMainPage(program, port, name, password, timeout = 20000) {
  await signOnProgram(program, port, name, password, timeout);
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
}
