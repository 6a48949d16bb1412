// Runs the interface's update calls through the bridge and reports each answer as an "UPDATE"
// console line (the functional test reads them from the program's output).
'use strict';

async function call(cmd, args) {
  try {
    return { value: await window.__TOLKARIS_BRIDGE__.invoke(cmd, args) };
  } catch (error) {
    return { error: String(error) };
  }
}

async function run() {
  console.log('UPDATE ensure ' + JSON.stringify(await call('ensure_backend_started')));
  console.log('UPDATE check ' + JSON.stringify(await call('plugin:updater|check')));
  console.log('UPDATE install ' + JSON.stringify(await call('plugin:updater|download_and_install')));
  console.log('UPDATE done');
}

run();
