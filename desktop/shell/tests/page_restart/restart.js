// Starts the backend and then asks for an application restart, as the update flow does; reports
// each step as a "RESTART" console line for the functional tests.
'use strict';

async function run() {
  const bridge = window.__TOLKARIS_BRIDGE__;
  try {
    console.log('RESTART ensure ' + JSON.stringify(await bridge.invoke('ensure_backend_started')));
    await bridge.invoke('plugin:process|restart');
    console.log('RESTART requested');
  } catch (error) {
    console.log('RESTART failed ' + String(error));
  }
}

run();
