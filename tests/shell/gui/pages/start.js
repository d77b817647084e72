// Marks the page ready once its module scripts ran; frames report their command results here.
window.frameResults = [];
window.addEventListener('message', (event) => window.frameResults.push(event.data));
document.getElementById('state').textContent = 'ready';
