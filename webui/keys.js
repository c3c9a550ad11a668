// The unit's key table (/get_keys), fetched once for the page and applied to its
// fields: a number field takes the key's min and max, and a field that takes effect
// only at the next start is marked, and a text that an empty value clears (a secret,
// a shown text, a push URL) gets a "Clear" button beside it. The table is also left
// in window.unitKeys (name -> {kind, min, max, nextStart, emptyClears, route}) for the
// page's own script, and
// window.unitKeysLoaded is a promise of it once read (empty when the unit has none).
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
    if (key.emptyClears && field.tagName === 'INPUT' && !field.disabled) {
      // Empties the field; the page then saves the empty value, which clears the key.
      const english = document.documentElement.lang !== 'zh';
      const clear = document.createElement('button');
      clear.type = 'button';
      clear.className = 'clear';
      clear.textContent = english ? 'Clear' : '清除';
      clear.title = english ? 'cleared when saved' : '保存时清除';
      clear.addEventListener('click', () => {
        field.value = '';
        field.placeholder = clear.title;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
      field.insertAdjacentElement('afterend', clear);
    }
    if (key.nextStart) {
      // Marked before saving: the field's value is taken into use only when the unit starts again.
      field.classList.add('next-start');
      const english = document.documentElement.lang !== 'zh';
      const text = english ? 'applies at the next start' : '下次启动时生效';
      field.title = text;
      const mark = document.createElement('span');
      mark.className = 'next-start-mark';
      mark.textContent = text;
      field.insertAdjacentElement('afterend', mark);
    }
  }

  function applyAll(root) {
    if (!root.querySelectorAll) return;
    for (const field of root.querySelectorAll('input[name], select[name]')) apply(field);
  }

  window.unitKeysLoaded = fetch('/get_keys', { credentials: 'same-origin' })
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
          emptyClears: key.getAttribute('empty_clears') === '1',
        };
        // A name taken by two setters keeps its first entry.
        if (!keys.has(key.getAttribute('name'))) keys.set(key.getAttribute('name'), entry);
      }
      applyAll(document);
      new MutationObserver((changes) => {
        for (const change of changes) for (const node of change.addedNodes) applyAll(node);
      }).observe(document.body, { childList: true, subtree: true });
      document.dispatchEvent(new CustomEvent('unitkeys'));
      return keys;
    })
    .catch(() => keys);
})();
