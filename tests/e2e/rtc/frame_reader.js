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

  // The video's frame drawn once; only the patch's and the time code's pixels are read
  // back (reading a whole 1400×900 frame costs more than the frame's interval).
  function draw(video) {
    if (!video || video.videoWidth === 0 || video.videoHeight === 0) return false;
    if (canvas.width !== video.videoWidth) canvas.width = video.videoWidth;
    if (canvas.height !== video.videoHeight) canvas.height = video.videoHeight;
    context.drawImage(video, 0, 0);
    return true;
  }

  // The pixels of the source rectangle (x, y, width, height), read at source coordinates.
  function region(scale, x, y, width, height) {
    const left = Math.max(0, Math.floor(x * scale));
    const top = Math.max(0, Math.floor(y * scale));
    const w = Math.max(1, Math.min(canvas.width - left, Math.ceil(width * scale) + 1));
    const h = Math.max(1, Math.min(canvas.height - top, Math.ceil(height * scale) + 1));
    const image = context.getImageData(left, top, w, h);
    return (sx, sy) => {
      const px = Math.min(w - 1, Math.max(0, Math.round(sx * scale) - left));
      const py = Math.min(h - 1, Math.max(0, Math.round(sy * scale) - top));
      const offset = (py * w + px) * 4;
      return [image.data[offset], image.data[offset + 1], image.data[offset + 2]];
    };
  }

  function read(video, layout) {
    if (!draw(video)) return null;
    const scale = canvas.width / layout.sourceWidth;
    // The patch: a grid of samples over its area, each near the colour or not.
    let near = 0;
    let samples = 0;
    const { x, y, width, height } = layout.patch;
    const patch = region(scale, x, y, width, height);
    for (let sy = y + 4; sy < y + height; sy += 8) {
      for (let sx = x + 4; sx < x + width; sx += 8) {
        samples += 1;
        const [r, g, b] = patch(sx, sy);
        if (Math.abs(r - layout.colour[0]) < 48 && Math.abs(g - layout.colour[1]) < 48 && Math.abs(b - layout.colour[2]) < 48) near += 1;
      }
    }
    // The time code between its white start and black end marks; white in every channel:
    // the patch's own colour is never a 1.
    const strip = region(scale, layout.codeX, layout.codeY, (layout.bits + 2) * layout.cell, layout.cell);
    const bright = (sx, sy) => Math.min(...strip(sx, sy)) > 160;
    const middle = layout.codeY + layout.cell / 2;
    const cellX = (index) => layout.codeX + (index + 0.5) * layout.cell;
    let code = null;
    if (bright(cellX(0), middle) && !bright(cellX(layout.bits + 1), middle)) {
      code = 0;
      for (let index = 1; index <= layout.bits; index += 1) code = (code * 2 + (bright(cellX(index), middle) ? 1 : 0)) >>> 0;
    }
    return { width: canvas.width, height: canvas.height, patch: samples ? near / samples : 0, code };
  }

  // The delay from painting to presentation, in ms; null when the code was not read.
  function delay(code) {
    if (code === null) return null;
    const difference = ((Date.now() >>> 0) - code) >>> 0;
    return difference < 0x80000000 ? difference : null;
  }

  // Every frame the video shows, once, with the delay of its time code. Where the engine
  // calls a video frame callback (Chromium), each presented frame is looked at; where it
  // never does (WebKitGTK, for a stream made from a canvas), the page looks every few
  // milliseconds and a frame counts when its time code is new.
  const watch = { frames: 0, read: 0, looks: 0, delays: [], codes: new Set(), running: false, last: null, decoded: null };
  // A received track made from a canvas asks for each decoded frame's capture: counting
  // those asks counts the frames that reached the page, which a busy compositor may fold
  // into fewer presented ones.
  function countDecoded(video) {
    const stream = video.srcObject;
    const track = stream && typeof stream.getVideoTracks === "function" ? stream.getVideoTracks()[0] : null;
    if (!track || typeof track.requestFrame !== "function") return null;
    if (!track.__rtcFramesCounted) {
      const requestFrame = track.requestFrame;
      track.requestFrame = function (...args) {
        if (watch.running && watch.decoded !== null) watch.decoded += 1;
        return requestFrame.apply(this, args);
      };
      track.__rtcFramesCounted = true;
    }
    return 0;
  }
  function start(video, layout) {
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    Object.assign(watch, { frames: 0, read: 0, looks: 0, delays: [], codes: new Set(), running: true, last: null, called: false, video, shownBefore: quality ? quality.totalVideoFrames : null });
    watch.decoded = countDecoded(video);
    const look = (presented) => {
      watch.looks += 1;
      const seen = read(video, layout);
      const code = seen ? seen.code : null;
      if (!presented && (code === null || code === watch.last)) return;
      watch.frames += 1;
      if (code === null) return;
      watch.last = code;
      watch.read += 1;
      watch.codes.add(code);
      const value = delay(code);
      if (value !== null) watch.delays.push(value);
    };
    const onFrame = () => {
      if (!watch.running) return;
      watch.called = true;
      look(true);
      video.requestVideoFrameCallback(onFrame);
    };
    const poll = () => {
      if (!watch.running || watch.called) return;
      look(false);
      setTimeout(poll, 8);
    };
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(onFrame);
    setTimeout(poll, 8);
  }
  // The figures so far, the watch going on.
  function figures() {
    const sorted = [...watch.delays].sort((a, b) => a - b);
    const quantile = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null);
    const quality = watch.video && watch.video.getVideoPlaybackQuality ? watch.video.getVideoPlaybackQuality() : null;
    const shown = quality && watch.shownBefore !== null ? quality.totalVideoFrames - watch.shownBefore : null;
    const counted = watch.decoded === null ? {} : { decoded: watch.decoded };
    return { frames: watch.frames, read: watch.read, looks: watch.looks, shown, ...counted, distinct: watch.codes.size, called: watch.called, p50: quantile(0.5), p95: quantile(0.95) };
  }
  function stop() {
    watch.running = false;
    return figures();
  }

  window.__rtcFrames = { read: (video, layout) => { const seen = read(video, layout); return seen && { ...seen, delay: delay(seen.code) }; }, start, figures, stop };
})();
