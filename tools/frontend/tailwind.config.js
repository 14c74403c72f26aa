// Theme of the dashboard and setup pages. The pill and login pages style themselves inline.
module.exports = {
  content: {
    relative: true,
    files: ['../../frontend/*.html'],
  },
  theme: {
    extend: {
      colors: {
        accent: {
          DEFAULT: '#5E6AD2',
          hover: '#6872D9',
        },
        surface: {
          bg: '#0F0F0F',
          content: '#1A1A1A',
          sidebar: 'rgb(22, 22, 22)',
        },
        border: 'rgba(255, 255, 255, 0.08)',
      },
      fontFamily: {
        sans: ['Inter', 'system-ui', 'sans-serif'],
      },
    },
  },
  plugins: [],
};
