// Drives a real Chromium over a customer page that embeds the client script, and prints what
// the page showed as one JSON line. The C++ test serves the page and the service and checks
// what arrived.
//
//   node browser_check.mjs <frontend dir> <page url>
import { createRequire } from "node:module";
import path from "node:path";

const [, , frontendDir, pageURL] = process.argv;
const require = createRequire(path.join(frontendDir, "package.json"));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const result = {};
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // What the page's content policy refused, such as an inline style attribute.
  await page.exposeFunction("__violation", (text) => errors.push(text));
  await page.addInitScript(() => document.addEventListener("securitypolicyviolation",
    (e) => window.__violation(e.violatedDirective + " refused " + (e.blockedURI || e.sample))));
  await page.goto(pageURL);

  // The form without a service URL stays an ordinary form.
  result.bare = await page.evaluate(() => {
    const f = document.getElementById("bare");
    return { honeypot: !!f.querySelector("input[name=_gw_hp]"), status: !!f.querySelector(".gw-status") };
  });

  // The honeypot and status line of a form the script took over.
  result.setup = await page.evaluate(() => {
    const f = document.getElementById("contact");
    const hp = f.querySelector("input[name=_gw_hp]");
    const st = f.querySelector("p.gw-status");
    return {
      hpType: hp && hp.type, hpTab: hp && hp.tabIndex, hpAuto: hp && hp.getAttribute("autocomplete"),
      hpHidden: hp && hp.getAttribute("aria-hidden"),
      hpOffScreen: !!hp && (() => { const r = hp.getBoundingClientRect(); return r.right <= 0 && r.bottom <= 0; })(),
      statusLive: st && st.getAttribute("aria-live"), statusText: st && st.textContent,
    };
  });

  // A visitor fills the form; the first focus fetches the challenge.
  await page.fill("#contact input[name=name]", "Ada Lovelace");
  await page.fill("#contact input[name=_gw_reply]", "ada@example.org");
  await page.fill("#contact textarea[name=message]", "Guten Tag, eine Frage zum Angebot.");
  await page.check("#contact input[value=a]");
  await page.check("#contact input[value=b]");
  await page.click("#contact button[type=submit]");
  await page.waitForSelector("#contact .gw-status[data-state=success], #contact .gw-status[data-state=error]",
    { timeout: 60000 });
  result.contact = await page.evaluate(() => {
    const f = document.getElementById("contact");
    const st = f.querySelector(".gw-status");
    return { state: st.dataset.state, text: st.textContent, nameAfter: f.querySelector("input[name=name]").value,
      buttonDisabled: f.querySelector("button[type=submit]").disabled };
  });

  // A form whose challenge cannot be had shows its error text.
  await page.click("#broken button[type=submit]");
  await page.waitForSelector("#broken .gw-status[data-state=error]", { timeout: 30000 });
  result.broken = await page.evaluate(() => document.querySelector("#broken .gw-status").textContent);

  // A bot fills every text box it finds in the page, the hidden one too, and is told it succeeded.
  await page.evaluate(() => {
    for (const input of document.querySelectorAll("#contact input[type=text], #contact input:not([type])"))
      input.value = "Bot";
  });
  await page.fill("#contact textarea[name=message]", "Kaufen Sie jetzt.");
  await page.click("#contact button[type=submit]");
  await page.waitForSelector("#contact .gw-status[data-state=success], #contact .gw-status[data-state=error]",
    { timeout: 60000 });
  result.bot = await page.evaluate(() => document.querySelector("#contact .gw-status").dataset.state);
  result.errors = errors;
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + "\n");
