import { createApp } from 'vue'
import './styles/base.css'
import App from './App.vue'
import { setUpToken } from './api.js'
import { setUpLocale } from './store/ui.js'

setUpToken()
setUpLocale()
createApp(App).mount('#app')
