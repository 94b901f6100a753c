// A stand-in default application for some URL schemes, registered the way any desktop registers
// one (a .desktop file and mimeapps.list): it appends each address it is given to `opened`.
import { chmod, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

export async function installRecordingHandler(opened, schemes = ['http', 'https']) {
  const script = join(process.env.TMPDIR, 'recording-handler');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(script, 0o755);
  const apps = join(process.env.XDG_DATA_HOME, 'applications');
  await mkdir(apps, { recursive: true });
  const types = schemes.map((scheme) => `x-scheme-handler/${scheme}`);
  await writeFile(
    join(apps, 'recording-handler.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording handler\nExec=${script} %u\nMimeType=${types.join(';')};\n`,
  );
  await writeFile(
    join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${types.map((type) => `${type}=recording-handler.desktop\n`).join('')}`,
  );
}
