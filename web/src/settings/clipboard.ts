// Puts a text on the system clipboard. The text may still be on its way (a promise): the
// write must begin inside the click that asked for it, because WebKit refuses a clipboard
// write once the user's gesture has been spent on an await. A `ClipboardItem` whose
// content is the promise starts the write at once and lets the engine wait for the text.
// Engines without `ClipboardItem` get the text's own write, then a hidden text area and
// the copy command, which older WebKit builds still honour.

export async function copyText(text: string | Promise<string>): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard?.write && typeof ClipboardItem !== "undefined") {
    const blob = Promise.resolve(text).then((value) => new Blob([value], { type: "text/plain" }));
    // Called before any await: the write belongs to the gesture that started it.
    const written = clipboard.write([new ClipboardItem({ "text/plain": blob })]);
    written.catch(() => undefined);
    // The text's own failure (a journal that could not be read) is the copy's failure;
    // only a refused write tries the copy command.
    const value = await text;
    try {
      await written;
      return;
    } catch {
      copyWithCommand(value);
      return;
    }
  }
  const value = await text;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(value);
      return;
    } catch {
      // Refused (no permission, no user gesture left): try the copy command below.
    }
  }
  copyWithCommand(value);
}

function copyWithCommand(text: string) {
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "dudadu-copy-buffer";
  document.body.append(area);
  try {
    area.select();
    if (!document.execCommand("copy")) throw new Error("copy refused");
  } finally {
    area.remove();
    focused?.focus();
  }
}
