// Placeholder control UI: shows the program's name and whether it runs,
// from the status document of the event stream.
const state = document.getElementById('state');
const events = new EventSource('/api/events');
events.addEventListener('status', (e) => {
  const status = JSON.parse(e.data);
  const channel = status.channel;
  state.textContent = `${status.app.name} ${status.app.version}: ` +
    (channel ? (channel.status.running ? 'on air' : 'stopped') : 'no channel');
});
events.addEventListener('shutdown', () => { state.textContent = 'Closed'; events.close(); });
