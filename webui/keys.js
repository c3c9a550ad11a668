// The unit's key table (/get_keys), applied to the page's fields: a number field
// takes the key's min and max, and a field that takes effect only at the next start
// is marked. The table is also left in window.unitKeys (name -> {kind, min, max,
// nextStart, route}) for the page's own script.
'use strict';

(function () {
  const keys = new Map();
  window.unitKeys = keys;

  function apply(field) {
    const key = keys.get(field.name);
    if (!key || field.dataset.keyApplied) return;
    field.dataset.keyApplied = '1';
    if (key.kind === 'int' && field.tagName === 'INPUT') {
      if (field.type === 'text' || field.type === '') field.type = 'number';
      if (key.min !== undefined) field.min = key.min;
      if (key.max !== undefined) field.max = key.max;
    }
    if (key.nextStart) {
      field.classList.add('next-start');
      const english = document.documentElement.lang !== 'zh';
      field.title = english ? 'Takes effect at the next start' : '下次启动时生效';
    }
  }

  function applyAll(root) {
    if (!root.querySelectorAll) return;
    for (const field of root.querySelectorAll('input[name], select[name]')) apply(field);
  }

  fetch('/get_keys', { credentials: 'same-origin' })
    .then((response) => (response.ok ? response.text() : Promise.reject(response.status)))
    .then((text) => {
      const xml = new DOMParser().parseFromString(text, 'text/xml');
      for (const key of xml.querySelectorAll('key')) {
        const number = (name) => (key.hasAttribute(name) ? Number(key.getAttribute(name)) : undefined);
        const entry = {
          kind: key.getAttribute('kind'),
          route: key.getAttribute('route'),
          min: number('min'),
          max: number('max'),
          nextStart: key.getAttribute('next_start') === '1',
        };
        // A name taken by two setters keeps its first entry.
        if (!keys.has(key.getAttribute('name'))) keys.set(key.getAttribute('name'), entry);
      }
      applyAll(document);
      new MutationObserver((changes) => {
        for (const change of changes) for (const node of change.addedNodes) applyAll(node);
      }).observe(document.body, { childList: true, subtree: true });
      document.dispatchEvent(new CustomEvent('unitkeys'));
    })
    .catch(() => {});
})();
