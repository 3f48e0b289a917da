import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme.css';
import { EmptyState } from './ui';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <main className="tq-centered">
      <EmptyState title="Page not found">
        There is nothing at this address. <a href="/index.html">Back to Tarnquiver</a>
      </EmptyState>
    </main>
  </StrictMode>,
);
