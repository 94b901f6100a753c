// Odd calls from the page get an answer, and the program stays up to answer the next one.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram } from './driver.js';

let program;
before(async () => {
  program = await startProgram();
});
after(() => program?.end());

test('an event target with members of the wrong type is answered, not fatal', async () => {
  const r = await program.executeAsync(async () => {
    const { listen } = await import('/app/desktop');
    const got = [];
    await listen('odd', (payload) => got.push(payload));
    const invoke = (command, args) => window.__KINDRELL__.invoke(command, args).then((value) => ({ value }), (error) => ({ error }));
    const answers = [];
    for (const target of [{ kind: 5 }, { label: ['main'] }, { kind: null, label: 'main' }, { kind: 'Any' }, { label: 'im-bob' }]) {
      answers.push(await invoke('event_emit_to', { target, event: 'odd', payload: target }));
    }
    // Events reach the page in the order they were sent: once one sent last to the main window
    // has come, any of the odd ones that was going to come has.
    await invoke('event_emit_to', { target: { label: 'main' }, event: 'odd', payload: 'last' });
    const end = Date.now() + 20000;
    while (!got.includes('last') && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
    return { answers, got: got.filter((p) => p !== 'last'), last: got.at(-1), after: await invoke('quit') };
  });
  assert.deepEqual(r.value, {
    answers: Array(5).fill({ value: null }),
    got: [{ kind: null, label: 'main' }, { kind: 'Any' }],
    last: 'last',
    after: { error: 'Command quit not allowed by ACL' },
  });
});
