// Whether the one-line views of a long text inside an element cut anything off.

/** True when any .text-truncate line under root is wider than the room it has. */
export function anyCut(root) {
  return [...root.querySelectorAll('.text-truncate')].some((line) => line.scrollWidth > line.clientWidth);
}

/** Svelte action: reports anyCut(node) now and whenever the node's size changes. */
export function cutOff(node, report) {
  let current = report;
  const observer = new ResizeObserver(() => current(anyCut(node)));
  observer.observe(node);
  return {
    update(next) {
      current = next;
    },
    destroy() {
      observer.disconnect();
    },
  };
}
