import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chartModel, dayLabel, longDate, niceMax, segmentPath, PLOT_HEIGHT, PLOT_WIDTH } from '../src/lib/chart.js';

test('scale maximum from the largest day total', () => {
  const cases = [
    [0, 4],
    [-3, 4],
    [4, 4],
    [5, 8], // p 1.25 → 2
    [9, 12],
    [17, 20],
    [40, 40],
    [41, 60], // p 10.25 → 15
    [101, 120], // p 25.25 → 30
    [130, 160],
    [399, 400],
    [401, 600], // p 100.25 → 150
    [1000, 1000],
    [2999, 3000], // p 749.75 → 750
    [3001, 4000],
    [7999, 8000],
  ];
  for (const [total, max] of cases) assert.equal(niceMax(total), max, `total ${total}`);
});

test('the scale top is always four whole steps at or above the total', () => {
  for (let total = 0; total <= 5000; total++) {
    const max = niceMax(total);
    assert.ok(max >= total && Number.isInteger(max / 4), `total ${total} → ${max}`);
  }
});

test('day labels: every bar up to ten days, every fifth with the month beyond', () => {
  const week = ['2026-12-11', '2026-12-12', '2026-12-13', '2026-12-14', '2026-12-15', '2026-12-16', '2026-12-17'];
  assert.deepEqual(week.map((d, i) => dayLabel(d, i, week.length)), ['11.', '12.', '13.', '14.', '15.', '16.', '17.']);

  const month = Array.from({ length: 30 }, (_, i) => {
    const d = new Date(Date.UTC(2026, 10, 18 + i));
    return d.toISOString().slice(0, 10);
  });
  const labelled = month.map((d, i) => [i, dayLabel(d, i, 30)]).filter(([, label]) => label !== '');
  assert.deepEqual(labelled, [
    [0, '18.11.'],
    [5, '23.11.'],
    [10, '28.11.'],
    [15, '3.12.'],
    [20, '8.12.'],
    [25, '13.12.'],
  ]);
  assert.equal(dayLabel('2026-01-05', 0, 10), '5.');
  assert.equal(dayLabel('2026-01-05', 0, 11), '5.1.');
});

test('tooltip date drops leading zeros', () => {
  assert.equal(longDate('2026-03-07'), '7.3.2026');
  assert.equal(longDate('2026-12-17'), '17.12.2026');
});

test('bands, bar widths and positions', () => {
  const days = (n, f = () => ({ sent: 1, spam: 0 })) =>
    Array.from({ length: n }, (_, i) => ({ date: `2026-12-${String(i + 1).padStart(2, '0')}`, ...f(i) }));

  const seven = chartModel(days(7));
  assert.equal(seven.bars[0].bandWidth, PLOT_WIDTH / 7);
  assert.equal(seven.bars[0].width, 28); // capped
  assert.equal(seven.bars[0].cx, 40 + PLOT_WIDTH / 14);
  assert.equal(seven.bars[0].x, seven.bars[0].cx - 14);

  const thirty = chartModel(days(30));
  assert.ok(Math.abs(thirty.bars[0].width - 18.4) < 1e-9);

  const ninety = chartModel(days(90));
  assert.ok(Math.abs(ninety.bars[0].width - 4) < 1e-9); // band 7.47 → 3.47, at least 4

  const none = chartModel([]);
  assert.deepEqual(none.bars, []);
  assert.equal(none.max, 4);
  assert.ok(none.empty);
});

test('grid lines at the quarters of the maximum', () => {
  const m = chartModel([{ date: '2026-12-01', sent: 100, spam: 30 }]);
  assert.equal(m.max, 160);
  assert.deepEqual(
    m.lines.map((l) => [l.value, l.y, l.axis]),
    [
      [0, 196, true],
      [40, 196 - PLOT_HEIGHT / 4, false],
      [80, 196 - PLOT_HEIGHT / 2, false],
      [120, 196 - (PLOT_HEIGHT * 3) / 4, false],
      [160, 10, false],
    ],
  );
});

test('stacked segments: sent below spam with a gap, rounded top only', () => {
  const [both] = chartModel([{ date: '2026-12-01', sent: 8, spam: 4 }]).bars; // max 12
  assert.deepEqual(both.segments.map((s) => s.kind), ['sent', 'spam']);
  const [sent, spam] = both.segments;
  assert.equal(sent.y + sent.height, 196);
  assert.ok(Math.abs(sent.height - (8 / 12) * PLOT_HEIGHT) < 1e-9);
  assert.ok(!sent.path.includes('A'), 'sent segment under spam has square corners');
  assert.ok(Math.abs(spam.y - 10) < 1e-9);
  assert.ok(Math.abs(spam.y + spam.height + 2 - sent.y) < 1e-9, 'two units between the segments');
  assert.ok(spam.path.includes('A4,4'), 'topmost segment is rounded with radius 4');

  const [alone] = chartModel([{ date: '2026-12-01', sent: 3, spam: 0 }]).bars;
  assert.equal(alone.segments.length, 1);
  assert.ok(alone.segments[0].path.includes('A4,4'), 'sent alone is the top and rounded');

  const [spamOnly] = chartModel([{ date: '2026-12-01', sent: 0, spam: 2 }]).bars;
  assert.deepEqual(spamOnly.segments.map((s) => s.kind), ['spam']);
  assert.equal(spamOnly.segments[0].y + spamOnly.segments[0].height, 196);

  const [zero] = chartModel([{ date: '2026-12-01', sent: 0, spam: 0 }]).bars;
  assert.deepEqual(zero.segments, []);
});

test('corner radius never exceeds the segment height or half the bar', () => {
  assert.equal(segmentPath(0, 0, 10, 5, 0), 'M0,5V0H10V5Z');
  // A 1-of-400 segment is shorter than 4 units: the radius shrinks to its height.
  const [tiny] = chartModel([
    { date: '2026-12-01', sent: 1, spam: 0 },
    { date: '2026-12-02', sent: 400, spam: 0 },
  ]).bars;
  const h = tiny.segments[0].height;
  assert.ok(h < 4);
  assert.ok(tiny.segments[0].path.includes(`A${+h.toFixed(2)},${+h.toFixed(2)}`));
  // Ninety days: 4-unit bars, radius 2.
  const many = chartModel(Array.from({ length: 90 }, (_, i) => ({ date: '2026-01-01', sent: i + 10, spam: 0 })));
  assert.ok(many.bars[0].segments[0].path.includes('A2,2'));
});

test('totals, emptiness and tooltip position', () => {
  const m = chartModel([
    { date: '2026-12-01', sent: 2, spam: 1 },
    { date: '2026-12-02', sent: 0, spam: 0 },
    { date: '2026-12-03', sent: 5, spam: 3 },
  ]);
  assert.deepEqual(m.totals, { sent: 7, spam: 4 });
  assert.equal(m.empty, false);
  assert.ok(chartModel([{ date: '2026-12-01', sent: 0, spam: 0 }]).empty);

  // Ninety days put the outer bars beyond the 7 % and 86 % bounds.
  const ninety = chartModel(Array.from({ length: 90 }, () => ({ date: '2026-12-01', sent: 1, spam: 0 })));
  assert.equal(ninety.bars[0].tooltipLeft, 7);
  assert.equal(ninety.bars[89].tooltipLeft, 86);
  const mid = ninety.bars[45];
  assert.ok(Math.abs(mid.tooltipLeft - (mid.cx / 720) * 100) < 1e-9);
});
