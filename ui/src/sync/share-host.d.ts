/** The share host the page was built for (vite.config.ts). */
declare const __QUORVANE_SHARE_HOST__: string;
