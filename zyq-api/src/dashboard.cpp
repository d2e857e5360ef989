// The dashboard page. Everything taken from an answer is set with textContent and every id stays
// a script value bound by addEventListener, so names such as "<img onerror=...>" show as text.
#include "zyq/api/handlers.hpp"

namespace zyq::api {
namespace {

constexpr std::string_view DASHBOARD_HTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>ZYQ Remote Dashboard</title>
<style>
body{font-family:system-ui,sans-serif;background:#0f1117;color:#f3f4f6;margin:0;padding:20px}
.wrap{max-width:780px;margin:0 auto}
.card{background:#1a1d27;border:1px solid #2d3139;border-radius:12px;padding:16px;margin-bottom:14px}
.row{display:flex;gap:8px;align-items:center}
input{flex:1;padding:10px;border-radius:8px;border:1px solid #2d3139;background:#252830;color:#fff}
button{padding:10px 14px;border-radius:8px;border:none;background:#3b82f6;color:#fff;cursor:pointer}
button.sec{background:#252830}
.item{display:flex;justify-content:space-between;align-items:center;padding:10px 0;border-top:1px solid #2d3139}
.item:first-child{border-top:none}
.muted{color:#9ca3af;font-size:13px}
</style>
</head>
<body>
<div class="wrap">
<h2>Zyqora — Remote</h2>
<div class="card row"><input type="text" id="url" placeholder="Paste download URL..."><button type="button" id="add">Add</button></div>
<div class="card" id="list">Loading...</div>
</div>
<script>
'use strict';
const list = document.getElementById('list');
const urlField = document.getElementById('url');

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function row(d) {
  const item = el('div', 'item');
  const left = el('div');
  const total = (d.total_bytes === null || d.total_bytes === undefined) ? '?' : d.total_bytes;
  left.append(el('div', '', String(d.file_name)),
              el('div', 'muted', d.status + ' \u2022 ' + d.downloaded_bytes + ' / ' + total + ' B'));
  const right = el('div', 'row');
  const pause = el('button', 'sec', 'Pause');
  pause.type = 'button';
  pause.addEventListener('click', () => act(d.id, 'pause'));
  const resume = el('button', 'sec', 'Resume');
  resume.type = 'button';
  resume.addEventListener('click', () => act(d.id, 'resume'));
  right.append(pause, resume);
  item.append(left, right);
  return item;
}

async function refresh() {
  let items;
  try {
    const res = await fetch('/api/v1/downloads');
    if (!res.ok) {
      list.textContent = 'Auth required or error';
      return;
    }
    items = await res.json();
  } catch (e) {
    return;
  }
  if (!Array.isArray(items)) return;
  if (items.length === 0) {
    list.replaceChildren(el('div', 'muted', 'No downloads'));
    return;
  }
  list.replaceChildren(...items.map(row));
}

async function addDownload() {
  const url = urlField.value.trim();
  if (!url) return;
  try {
    await fetch('/api/v1/downloads', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({url: url})
    });
  } catch (e) {
    return;
  }
  urlField.value = '';
  refresh();
}

async function act(id, op) {
  try {
    await fetch('/api/v1/downloads/' + encodeURIComponent(id) + '/' + op, {method: 'POST'});
  } catch (e) {
    return;
  }
  refresh();
}

document.getElementById('add').addEventListener('click', addDownload);
refresh();
setInterval(refresh, 1500);
</script>
</body>
</html>
)html";

}  // namespace

Answer dashboard_answer() { return Answer{200, "text/html; charset=utf-8", std::string(DASHBOARD_HTML), {}}; }

}  // namespace zyq::api
