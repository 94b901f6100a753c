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
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { answers, got, after: await invoke('quit') };
  });
  assert.deepEqual(r.value, {
    answers: Array(5).fill({ value: null }),
    got: [{ kind: null, label: 'main' }, { kind: 'Any' }],
    after: { error: 'Command quit not allowed by ACL' },
  });
});
