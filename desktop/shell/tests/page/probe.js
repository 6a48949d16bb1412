// Exercises the shell from inside the page and reports each finding as a "PROBE" console line
// (the functional tests read them from the program's output) and in the page itself.
'use strict';

function report(text, good) {
  console.log('PROBE ' + text);
  const item = document.createElement('li');
  item.textContent = text;
  item.className = good === false ? 'bad' : 'ok';
  document.getElementById('log').appendChild(item);
}

document.addEventListener('securitypolicyviolation', (event) => {
  report('csp-violation ' + event.violatedDirective + ' ' + event.blockedURI);
});

async function call(cmd, args) {
  try {
    return { value: await window.__TOLKARIS_BRIDGE__.invoke(cmd, args) };
  } catch (error) {
    return { error: typeof error === 'string' ? 'string:' + error : 'non-string:' + String(error) };
  }
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function probeRecorder() {
  report('recorder-stop-idle ' + JSON.stringify(await call('stop_voice_sample_recording')));
  report('recorder-start ' + JSON.stringify(await call('start_voice_sample_recording')));
  await sleep(800);
  const sample = await call('stop_voice_sample_recording');
  if (!sample.value) {
    report('recorder-sample ' + JSON.stringify(sample), false);
    return;
  }
  const { base64, mimeType, filename, durationSeconds } = sample.value;
  report(`recorder-sample ${Object.keys(sample.value).join(',')} ${mimeType} ${filename} ` +
         `${durationSeconds >= 0.5} ${base64.slice(0, 5)}`);
}

async function probeUserMedia() {
  try {
    const timeout = sleep(10000).then(() => { throw new Error('no answer'); });
    const stream = await Promise.race([navigator.mediaDevices.getUserMedia({ audio: true }), timeout]);
    report('user-media granted ' + stream.getAudioTracks().length);
    for (const track of stream.getTracks()) track.stop();
  } catch (error) {
    report('user-media ' + error.name + ' ' + error.message);
  }
}

async function probeNavigation() {
  const link = document.createElement('a');
  link.href = 'https://elsewhere.invalid/page';
  link.textContent = 'elsewhere';
  document.body.appendChild(link);
  link.click();
  await sleep(500);
  report('still-home ' + location.pathname);
}

// After a reload the recording the previous page started is gone.
async function afterReload() {
  report('after-reload ' + JSON.stringify(await call('stop_voice_sample_recording')));
  report('done');
}

async function probe() {
  report('bridge ' + typeof window.__TOLKARIS_BRIDGE__);
  if (!window.__TOLKARIS_BRIDGE__) return;
  if (sessionStorage.getItem('probe-reloaded') === '1') return afterReload();

  report('unknown-command ' + JSON.stringify(await call('no_such_command')));
  report('open-url-without-url ' + JSON.stringify(await call('open_external_url', {})));
  report('permission ' + JSON.stringify(await call('microphone_permission_status')));
  report('version ' + JSON.stringify(await call('plugin:app|version')));
  report('inner-size ' + JSON.stringify(await call('plugin:window|inner_size')));

  const started = await call('ensure_backend_started');
  report('ensure ' + JSON.stringify(started));
  try {
    const res = await fetch('http://127.0.0.1:8790/api/health');
    report('health ' + res.status + ' ' + (await res.text()).trim());
  } catch (error) {
    report('health failed ' + error, false);
  }
  try {
    await fetch('http://127.0.0.1:9/other');
    report('other-http allowed', false);
  } catch (error) {
    report('other-http refused');
  }

  await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'http://127.0.0.1:9/foreign.js';
    script.onload = () => { report('foreign-script loaded', false); resolve(); };
    script.onerror = () => { report('foreign-script refused'); resolve(); };
    document.head.appendChild(script);
  });

  await probeRecorder();
  await probeUserMedia();
  await probeNavigation();
  report('reload-recording ' + JSON.stringify(await call('start_voice_sample_recording')));
  sessionStorage.setItem('probe-reloaded', '1');
  location.reload();
}

probe();
