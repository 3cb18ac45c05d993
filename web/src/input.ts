// The controller's input messages from the browser's events. Pointer positions travel as fractions of the remote
// screen ("rel": true), so they stay right whatever scale the frames come in.

export type InputMessage = Record<string, string | number | boolean>;

const BUTTONS = ["left", "middle", "right"];

export function pointerPosition(event: MouseEvent, target: Element): { x: number; y: number } {
  const box = target.getBoundingClientRect();
  const clamp = (value: number) => Math.min(1, Math.max(0, value));
  return {
    x: clamp((event.clientX - box.left) / Math.max(1, box.width)),
    y: clamp((event.clientY - box.top) / Math.max(1, box.height)),
  };
}

export function mouseMove(event: MouseEvent, target: Element): InputMessage {
  const { x, y } = pointerPosition(event, target);
  return { t: "mouse_move", x, y, rel: true };
}

export function mouseButton(event: MouseEvent, target: Element, down: boolean): InputMessage | null {
  const button = BUTTONS[event.button];
  if (!button) return null;
  const { x, y } = pointerPosition(event, target);
  return { t: "mouse_click", button, down, x, y, rel: true };
}

// The wheel: one message per notch direction; positive scrolls up (a browser's positive deltaY scrolls down).
export function wheel(event: WheelEvent): InputMessage | null {
  if (event.deltaY === 0) return null;
  return { t: "mouse_scroll", delta: event.deltaY < 0 ? 120 : -120 };
}

export function key(event: KeyboardEvent, down: boolean): InputMessage | null {
  if (!event.code) return null;
  return { t: "key", code: event.code, down, ctrl: event.ctrlKey, shift: event.shiftKey, alt: event.altKey };
}
