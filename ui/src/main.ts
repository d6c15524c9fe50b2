import { createApp, h } from 'vue'

createApp({ render: () => h('main', { id: 'app-body' }, 'Hushlet') }).mount('#app')
