// Runs in a page that receives the shared screen (Chromium or the program's own engine):
// reads what a received video frame shows of the test's patch window — how many pixels
// carry the patch's colour and the time code painted beside it — and, while watching,
// notes the screen-to-video delay of every frame the video presents.
// `layout`: {sourceWidth, sourceHeight, codeX, codeY, cell, bits, colour: [r, g, b],
// patch: {x, y, width, height}}, in pixels of the shared surface.
(() => {
  if (window.__rtcFrames) return;
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", { willReadFrequently: true });

  function grab(video) {
    if (!video || video.videoWidth === 0 || video.videoHeight === 0) return null;
    if (canvas.width !== video.videoWidth) canvas.width = video.videoWidth;
    if (canvas.height !== video.videoHeight) canvas.height = video.videoHeight;
    context.drawImage(video, 0, 0);
    return context.getImageData(0, 0, canvas.width, canvas.height);
  }

  function read(video, layout) {
    const image = grab(video);
    if (!image) return null;
    const scale = image.width / layout.sourceWidth;
    const at = (x, y) => {
      const px = Math.min(image.width - 1, Math.max(0, Math.round(x * scale)));
      const py = Math.min(image.height - 1, Math.max(0, Math.round(y * scale)));
      const offset = (py * image.width + px) * 4;
      return [image.data[offset], image.data[offset + 1], image.data[offset + 2]];
    };
    // White in every channel: the patch's own colour is never a 1.
    const bright = (x, y) => Math.min(...at(x, y)) > 160;
    // The patch: a grid of samples over its area, each near the colour or not.
    let near = 0;
    let samples = 0;
    const { x, y, width, height } = layout.patch;
    for (let sy = y + 4; sy < y + height; sy += 8) {
      for (let sx = x + 4; sx < x + width; sx += 8) {
        samples += 1;
        const [r, g, b] = at(sx, sy);
        if (Math.abs(r - layout.colour[0]) < 48 && Math.abs(g - layout.colour[1]) < 48 && Math.abs(b - layout.colour[2]) < 48) near += 1;
      }
    }
    // The time code between its white start and black end marks.
    const middle = layout.codeY + layout.cell / 2;
    const cellX = (index) => layout.codeX + (index + 0.5) * layout.cell;
    let code = null;
    if (bright(cellX(0), middle) && !bright(cellX(layout.bits + 1), middle)) {
      code = 0;
      for (let index = 1; index <= layout.bits; index += 1) code = (code * 2 + (bright(cellX(index), middle) ? 1 : 0)) >>> 0;
    }
    return { width: image.width, height: image.height, patch: samples ? near / samples : 0, code };
  }

  // The delay from painting to presentation, in ms; null when the code was not read.
  function delay(code) {
    if (code === null) return null;
    const difference = ((Date.now() >>> 0) - code) >>> 0;
    return difference < 0x80000000 ? difference : null;
  }

  // Every frame the video shows, once: the page's animation frames look at the video and a
  // frame counts when its time code is new. (A video frame callback would say it directly,
  // but WebKitGTK never calls one for a stream made from a canvas.)
  const watch = { frames: 0, read: 0, delays: [], codes: new Set(), running: false, last: null };
  function start(video, layout) {
    Object.assign(watch, { frames: 0, read: 0, delays: [], codes: new Set(), running: true, last: null });
    const step = () => {
      if (!watch.running) return;
      const seen = read(video, layout);
      if (seen && seen.code !== null && seen.code !== watch.last) {
        watch.last = seen.code;
        watch.frames += 1;
        watch.read += 1;
        watch.codes.add(seen.code);
        const value = delay(seen.code);
        if (value !== null) watch.delays.push(value);
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }
  function stop() {
    watch.running = false;
    const sorted = [...watch.delays].sort((a, b) => a - b);
    const quantile = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null);
    return { frames: watch.frames, read: watch.read, distinct: watch.codes.size, p50: quantile(0.5), p95: quantile(0.95) };
  }

  window.__rtcFrames = { read: (video, layout) => { const seen = read(video, layout); return seen && { ...seen, delay: delay(seen.code) }; }, start, stop };
})();
