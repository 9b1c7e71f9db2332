// Choices this computer remembers in the page's local storage. A storage that fails only
// costs the remembered choice.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeValue(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage failures only cost the remembered choice.
  }
}
