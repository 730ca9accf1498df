// Geometry of the traffic chart: a 720 × 220 drawing with a 672 × 186 plot area.
export const WIDTH = 720;
export const HEIGHT = 220;
export const MARGIN = { top: 10, right: 8, bottom: 24, left: 40 };
export const PLOT_WIDTH = WIDTH - MARGIN.left - MARGIN.right;
export const PLOT_HEIGHT = HEIGHT - MARGIN.top - MARGIN.bottom;
const SEGMENT_GAP = 2;
const STEPS = [1, 1.5, 2, 2.5, 3, 4, 5, 7.5, 10];

/** The scale's top for the largest day total: four equal steps of a "nice" whole size. */
export function niceMax(total) {
  if (!(total > 4)) return 4;
  const p = total / 4;
  // Power of ten at or below p, corrected for rounding in log10.
  let m = 10 ** Math.floor(Math.log10(p));
  if (m * 10 <= p) m *= 10;
  if (m > p) m /= 10;
  for (const step of STEPS) {
    const candidate = m * step;
    if (Number.isInteger(candidate) && candidate >= p) return candidate * 4;
  }
  return 4 * Math.ceil(p);
}

/** Day, month and year of a "YYYY-MM-DD" text as numbers (leading zeros dropped). */
function dateParts(date) {
  const [y, m, d] = String(date).split('-').map((part) => parseInt(part, 10));
  return { y, m, d };
}

/** The label under bar i of n days; empty where no label is drawn. */
export function dayLabel(date, index, count) {
  const { m, d } = dateParts(date);
  if (count <= 10) return `${d}.`;
  return index % 5 === 0 ? `${d}.${m}.` : '';
}

/** The tooltip's date: day.month.year without leading zeros. */
export function longDate(date) {
  const { y, m, d } = dateParts(date);
  return `${d}.${m}.${y}`;
}

/** An SVG path of a rectangle whose top corners are rounded by r (square when r is 0). */
export function segmentPath(x, y, w, h, r) {
  const f = (v) => +v.toFixed(2);
  if (r <= 0) return `M${f(x)},${f(y + h)}V${f(y)}H${f(x + w)}V${f(y + h)}Z`;
  return (
    `M${f(x)},${f(y + h)}V${f(y + r)}` +
    `A${f(r)},${f(r)} 0 0 1 ${f(x + r)},${f(y)}` +
    `H${f(x + w - r)}` +
    `A${f(r)},${f(r)} 0 0 1 ${f(x + w)},${f(y + r)}` +
    `V${f(y + h)}Z`
  );
}

const count = (v) => Math.max(0, Number(v) || 0);

/**
 * Everything the chart draws for a list of days {date, sent, spam}: the scale with its five
 * lines, and per day its band, bar, segments, label and tooltip position.
 */
export function chartModel(days) {
  const list = Array.isArray(days) ? days : [];
  const largest = list.reduce((top, day) => Math.max(top, count(day.sent) + count(day.spam)), 0);
  const max = niceMax(largest);
  const yOf = (v) => MARGIN.top + PLOT_HEIGHT - (v / max) * PLOT_HEIGHT;

  const lines = [0, 1, 2, 3, 4].map((i) => {
    const value = (max * i) / 4;
    return { value, y: yOf(value), axis: i === 0 };
  });

  const band = PLOT_WIDTH / (list.length || 1);
  const barWidth = Math.min(28, Math.max(4, band - 4));
  const bars = list.map((day, i) => {
    const sent = count(day.sent);
    const spam = count(day.spam);
    const bandX = MARGIN.left + i * band;
    const cx = bandX + band / 2;
    const x = cx - barWidth / 2;
    const segments = [];
    const both = sent > 0 && spam > 0;
    if (sent > 0) {
      const top = yOf(sent);
      const h = yOf(0) - top;
      const r = both ? 0 : Math.min(4, h, barWidth / 2);
      segments.push({ kind: 'sent', x, y: top, width: barWidth, height: h, path: segmentPath(x, top, barWidth, h, r) });
    }
    if (spam > 0) {
      const top = yOf(sent + spam);
      const full = (spam / max) * PLOT_HEIGHT;
      // The gap is carved out of the upper segment; a tiny spam count stays visible.
      const h = both ? Math.max(full - SEGMENT_GAP, Math.min(full, 1)) : full;
      const r = Math.min(4, h, barWidth / 2);
      segments.push({ kind: 'spam', x, y: top, width: barWidth, height: h, path: segmentPath(x, top, barWidth, h, r) });
    }
    const tooltipLeft = Math.min(86, Math.max(7, (cx / WIDTH) * 100));
    return {
      date: day.date,
      sent,
      spam,
      bandX,
      bandWidth: band,
      cx,
      x,
      width: barWidth,
      segments,
      label: dayLabel(day.date, i, list.length),
      tooltipLeft,
    };
  });

  const totals = list.reduce((t, day) => ({ sent: t.sent + count(day.sent), spam: t.spam + count(day.spam) }), { sent: 0, spam: 0 });
  return { max, lines, bars, totals, empty: totals.sent === 0 && totals.spam === 0 };
}
