// What the window knows of the machine it runs on (the back end runs on the same one).

/** True on macOS, where the MLX runtime and the Mac-only tools can work. */
export function onMac(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return /^Mac/i.test(platform);
}
