// Marks the page, so a script of the page (or a test) can tell the tint is on.
document.documentElement.dataset.pageTint = 'on';
