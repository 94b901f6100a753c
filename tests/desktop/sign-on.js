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
